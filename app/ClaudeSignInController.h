#pragma once
// The menu-bar app's Claude sign-in: a short run of modal alerts around the
// shared protocol (ClaudeSignIn.h). An explanation, the browser visit, a
// paste field, then the code exchange and the save on a worker thread, and a
// success or error alert at the end.
//
// One instance lives as long as the app. `start` runs on the main thread;
// while a run is active (also while its exchange runs) further calls do
// nothing. The completion is called exactly once, on the main thread, after
// the last alert closed: true once the credential was saved, false when the
// exchange or the save failed. It is not called when a run is ignored, the
// flow cannot be made, the user cancels, or the pasted text is refused.

#include <QString>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "ClaudeSignIn.h"

class ClaudeSignInController {
 public:
  using Completion = std::function<void(bool signedIn)>;

  /// What a run talks to; the defaults are the real ones.
  struct Options {
    claude_signin::Endpoints endpoints = claude_signin::defaultEndpoints();
    claude_signin::Storage storage;
    /// Opens the approval address in the user's browser (workspace layer).
    std::function<void(const QString& url)> openBrowser;
    secure_random::Source random = secure_random::system_source();
    std::chrono::milliseconds exchangeTimeout = claude_signin::kExchangeTimeout;
  };

  ClaudeSignInController();
  explicit ClaudeSignInController(Options options);
  ~ClaudeSignInController();
  ClaudeSignInController(const ClaudeSignInController&) = delete;
  ClaudeSignInController& operator=(const ClaudeSignInController&) = delete;

  void start(Completion completion);
  void showSuccess();
  bool active() const { return active_; }

  /// The menu-bar app's texts of the protocol.
  static const claude_signin::Texts& texts();
  /// The explanation of the first alert, eight lines.
  static QString explanation();

 private:
  void showError(const QString& text);
  void finish(const std::expected<void, claude_signin::SignInError>& result, const Completion& completion);

  Options options_;
  bool active_ = false;
  // Expires with the controller, so that a late result of a worker is
  // dropped instead of reaching a destroyed controller.
  std::shared_ptr<int> alive_;
};
