#pragma once
// What the web engine needs before the application object exists: its
// sandbox off when running as root (Chromium refuses otherwise), shared GL
// contexts, and software drawing on a machine without a GPU, so that the
// engine does not first probe for one and fail (which costs start-up time
// and logs an error). Flags the user set in QTWEBENGINE_CHROMIUM_FLAGS are
// left alone.

#include <QString>

/// Call once, before QApplication is made.
void prepareWebEngine();

/// Whether this machine offers a GPU render node (/dev/dri/renderD*).
/// `driFolder` is for tests.
bool hasGpuRenderNode(const QString& driFolder = QStringLiteral("/dev/dri"));
