/*
 * Reads and writes property lists through libplist and derives the standard paths inside an
 * application bundle. readPlist caps the file size, lets libplist parse the bytes, requires a
 * dictionary at the top and holds the tree in a PlistPtr so it is freed on every return; toVariant
 * then copies it into a QVariant tree. writePlist runs the other way: fromVariant builds a new
 * libplist tree, which is encoded as XML and written through QSaveFile. executablePath and
 * shortVersion read the Info.plist afresh on each call.
 */
#include "Bundle.h"

#include <plist/plist.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <cstdlib>
#include <memory>

namespace Bundle {

namespace {

// Nested containers deeper than this are refused: the file may come from a
// downloaded archive.
constexpr int kMaxDepth = 32;
// An Info.plist is a few kilobytes; anything this large is not one.
constexpr qint64 kMaxPlistBytes = 8 * 1024 * 1024;

// Deleter for PlistPtr: plist_free releases a node together with everything nested in it, so
// holding the root is enough.
struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};
using PlistPtr = std::unique_ptr<void, PlistFree>;

// Seconds between the Unix epoch and the property-list epoch (2001-01-01).
constexpr qint64 kPlistEpoch = 978307200;

// Copies one node and its children into a QVariant. The root comes in at depth 0, so at most 33
// levels are accepted. The first child that fails ends the whole conversion with its error.
// Strings and data handed out by libplist are freed once Qt holds its own copy.
std::expected<QVariant, QString> toVariant(plist_t node, int depth) {
  if (depth > kMaxDepth) return std::unexpected(QStringLiteral("property list nested too deeply"));
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      char* s = nullptr;
      plist_get_string_val(node, &s);
      QString v = QString::fromUtf8(s ? s : "");
      free(s);
      return QVariant(v);
    }
    case PLIST_BOOLEAN: {
      uint8_t b = 0;
      plist_get_bool_val(node, &b);
      return QVariant(b != 0);
    }
    case PLIST_UINT: {
      uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return QVariant(static_cast<qint64>(u));
    }
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      return QVariant(d);
    }
    case PLIST_DATE: {
      int32_t sec = 0, usec = 0;
      plist_get_date_val(node, &sec, &usec);
      // Dates count seconds from 2001-01-01: sec 0 with usec 1500 gives 2001-01-01T00:00:00.001Z,
      // since the integer division drops the sub-millisecond part.
      return QVariant(QDateTime::fromSecsSinceEpoch(kPlistEpoch + sec, Qt::UTC).addMSecs(usec / 1000));
    }
    case PLIST_DATA: {
      char* d = nullptr;
      uint64_t len = 0;
      plist_get_data_val(node, &d, &len);
      QByteArray v(d, static_cast<qsizetype>(len));
      free(d);
      return QVariant(v);
    }
    case PLIST_ARRAY: {
      QVariantList list;
      uint32_t n = plist_array_get_size(node);
      for (uint32_t i = 0; i < n; ++i) {
        auto v = toVariant(plist_array_get_item(node, i), depth + 1);
        if (!v) return std::unexpected(v.error());
        list << *v;
      }
      return QVariant(list);
    }
    case PLIST_DICT: {
      QVariantMap map;
      plist_dict_iter it = nullptr;
      plist_dict_new_iter(node, &it);
      for (;;) {
        char* key = nullptr;
        plist_t val = nullptr;
        plist_dict_next_item(node, it, &key, &val);
        // The iterator reports the end with a null value; a key handed out with it is still freed.
        if (!val) {
          free(key);
          break;
        }
        auto v = toVariant(val, depth + 1);
        QString k = QString::fromUtf8(key ? key : "");
        free(key);
        if (!v) {
          // The iterator is freed on this early return as well as after the loop.
          free(it);
          return std::unexpected(v.error());
        }
        map.insert(k, *v);
      }
      free(it);
      return QVariant(map);
    }
    default:
      return std::unexpected(QStringLiteral("unsupported property list value"));
  }
}

// Builds a new libplist tree that the caller owns. Children go into their container as they are
// made, so when a child fails, freeing the container alone releases everything built so far.
std::expected<plist_t, QString> fromVariant(const QVariant& v, int depth) {
  if (depth > kMaxDepth) return std::unexpected(QStringLiteral("property list nested too deeply"));
  switch (v.typeId()) {
    case QMetaType::QString:
      return plist_new_string(v.toString().toUtf8().constData());
    case QMetaType::Bool:
      return plist_new_bool(v.toBool() ? 1 : 0);
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
      return plist_new_uint(static_cast<uint64_t>(v.toLongLong()));
    case QMetaType::Double:
      return plist_new_real(v.toDouble());
    case QMetaType::QByteArray: {
      QByteArray b = v.toByteArray();
      return plist_new_data(b.constData(), static_cast<uint64_t>(b.size()));
    }
    case QMetaType::QDateTime: {
      // Milliseconds since 2001-01-01 UTC are split into seconds and microseconds:
      // 2001-01-01T00:00:01.250Z gives ms 1250, so sec 1 and usec 250000.
      qint64 ms = v.toDateTime().toMSecsSinceEpoch() - kPlistEpoch * 1000;
      return plist_new_date(static_cast<int32_t>(ms / 1000), static_cast<int32_t>((ms % 1000) * 1000));
    }
    case QMetaType::QVariantList: {
      plist_t arr = plist_new_array();
      for (const QVariant& item : v.toList()) {
        auto p = fromVariant(item, depth + 1);
        if (!p) {
          plist_free(arr);
          return p;
        }
        plist_array_append_item(arr, *p);
      }
      return arr;
    }
    case QMetaType::QVariantMap: {
      plist_t dict = plist_new_dict();
      const QVariantMap map = v.toMap();
      for (auto it = map.begin(); it != map.end(); ++it) {
        auto p = fromVariant(it.value(), depth + 1);
        if (!p) {
          plist_free(dict);
          return p;
        }
        plist_dict_set_item(dict, it.key().toUtf8().constData(), *p);
      }
      return dict;
    }
    default:
      return std::unexpected(QStringLiteral("value of type %1 has no property list form").arg(v.typeName()));
  }
}

}  // namespace

QString infoPlistPath(const QString& bundle) { return bundle + QStringLiteral("/Contents/Info.plist"); }

// Takes the name from CFBundleExecutable only when it is a non-empty text with no '/' that is
// neither '.' nor '..'. Otherwise, or when the Info.plist cannot be read, it falls back to the
// bundle's folder name without '.app', so /Apps/Foo.app gives /Apps/Foo.app/Contents/MacOS/Foo.
QString executablePath(const QString& bundle) {
  QString name;
  if (auto info = readInfo(bundle)) {
    QVariant v = info->value(QStringLiteral("CFBundleExecutable"));
    // Only a plain file name: the value must not lead out of Contents/MacOS.
    if (v.typeId() == QMetaType::QString && !v.toString().isEmpty() && !v.toString().contains(QLatin1Char('/')) &&
        v.toString() != QLatin1String("..") && v.toString() != QLatin1String("."))
      name = v.toString();
  }
  if (name.isEmpty()) {
    name = QFileInfo(bundle).fileName();
    if (name.endsWith(QLatin1String(".app"))) name.chop(4);
  }
  return bundle + QStringLiteral("/Contents/MacOS/") + name;
}

QString helpersFolder(const QString& bundle) { return bundle + QStringLiteral("/Contents/Helpers"); }

std::expected<QVariantMap, QString> readPlist(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return std::unexpected(QStringLiteral("cannot read %1").arg(path));
  // The size is checked before reading and again on what was read. At most one byte past the limit
  // is read, so a file that grows after the first check is still caught.
  if (f.size() > kMaxPlistBytes) return std::unexpected(QStringLiteral("%1 is too large").arg(path));
  QByteArray bytes = f.read(kMaxPlistBytes + 1);
  if (bytes.size() > kMaxPlistBytes) return std::unexpected(QStringLiteral("%1 is too large").arg(path));
  plist_t raw = nullptr;
  // libplist tells XML from binary by itself; on failure raw stays null, which the next check
  // reports.
  plist_from_memory(bytes.constData(), static_cast<uint32_t>(bytes.size()), &raw);
  PlistPtr root(raw);
  if (!root) return std::unexpected(QStringLiteral("%1 is not a property list").arg(path));
  if (plist_get_node_type(root.get()) != PLIST_DICT)
    return std::unexpected(QStringLiteral("%1 does not hold a dictionary").arg(path));
  auto v = toVariant(root.get(), 0);
  if (!v) return std::unexpected(v.error());
  return v->toMap();
}

std::expected<void, QString> writePlist(const QString& path, const QVariantMap& values) {
  auto p = fromVariant(QVariant(values), 0);
  if (!p) return std::unexpected(p.error());
  PlistPtr root(*p);
  char* xml = nullptr;
  uint32_t len = 0;
  plist_to_xml(root.get(), &xml, &len);
  if (!xml) return std::unexpected(QStringLiteral("cannot encode the property list"));
  QByteArray bytes(xml, static_cast<qsizetype>(len));
  // The XML buffer belongs to libplist and goes back through its own free function once copied.
  plist_to_xml_free(xml);
  QSaveFile out(path);
  // QSaveFile writes beside the target and replaces it only on commit, so a failed write leaves
  // the earlier file as it was.
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size() || !out.commit())
    return std::unexpected(QStringLiteral("cannot write %1").arg(path));
  return {};
}

std::expected<QVariantMap, QString> readInfo(const QString& bundle) { return readPlist(infoPlistPath(bundle)); }

std::optional<QString> shortVersion(const QString& bundle) {
  auto info = readInfo(bundle);
  if (!info) return std::nullopt;
  QVariant v = info->value(QStringLiteral("CFBundleShortVersionString"));
  if (v.typeId() != QMetaType::QString) return std::nullopt;
  return v.toString();
}

}  // namespace Bundle
