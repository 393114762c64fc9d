// The installer page. The app hears it through
// window.webkit.messageHandlers.NAME.postMessage and answers by calling
// window.volkenSetState and window.volkenClaudeResult.
(function () {
  'use strict';

  function post(name, body) {
    var handlers = window.webkit && window.webkit.messageHandlers;
    if (handlers && handlers[name]) handlers[name].postMessage(body === undefined ? '' : body);
  }

  function $(id) { return document.getElementById(id); }

  function show(step) {
    var steps = document.querySelectorAll('.step');
    for (var i = 0; i < steps.length; i++) steps[i].classList.toggle('active', steps[i].id === step);
    document.body.setAttribute('data-step', step);
    var focus = { welcome: 'install-button', connect: 'claude-open-button', paste: 'code-field', done: 'close-button' }[step];
    if (focus) $(focus).focus();
  }

  function setBusy(busy) {
    $('connect-button').disabled = busy;
    $('connect-button').textContent = busy ? 'Connecting…' : 'Connect';
    $('code-field').readOnly = busy;
  }

  function showError(text) {
    $('code-error').textContent = text;
    $('code-field').classList.toggle('invalid', text !== '');
  }

  function done(signedIn) {
    $('done-badge').textContent = signedIn ? 'Claude is connected' : 'VOLKEN is running';
    $('done-text').textContent = signedIn
      ? 'VOLKEN is in your menu bar and signed in to Claude. Your usage shows in its menu once the first reading arrives.'
      : 'VOLKEN is in your menu bar. You can connect Claude from its menu at any time.';
    show('done');
  }

  $('install-button').addEventListener('click', function () {
    show('installing');
    post('install');
  });
  $('claude-open-button').addEventListener('click', function () {
    showError('');
    setBusy(false);
    $('code-field').value = '';
    show('paste');
    post('claudeOpen');
  });
  $('reopen-button').addEventListener('click', function () {
    showError('');
    post('claudeOpen');
  });
  $('skip-button').addEventListener('click', function () {
    post('proceed');
    done(false);
  });
  $('code-form').addEventListener('submit', function (event) {
    event.preventDefault();
    if ($('connect-button').disabled) return;
    showError('');
    setBusy(true);
    post('claudeCode', $('code-field').value);
  });
  $('back-button').addEventListener('click', function () {
    post('claudeCancel');
    setBusy(false);
    showError('');
    show('connect');
  });
  $('codex-button').addEventListener('click', function () { post('getcodex'); });
  $('close-button').addEventListener('click', function () { post('close'); });

  // "connect": the install worked, go on to the sign-in.
  // "welcome": it did not; the first step again, ready for another try.
  window.volkenSetState = function (state) {
    if (state === 'connect') show('connect');
    else if (state === 'welcome') show('welcome');
  };

  // The outcome of a sign-in step: on success the app has opened VOLKEN.
  window.volkenClaudeResult = function (ok, message) {
    setBusy(false);
    if (ok === true) {
      showError('');
      done(true);
      return;
    }
    if (document.body.getAttribute('data-step') !== 'paste') show('paste');
    showError(typeof message === 'string' && message !== '' ? message : 'Claude sign-in did not complete.');
  };

  document.body.setAttribute('data-step', 'welcome');
})();
