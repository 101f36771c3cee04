// Evaluated in the main window a few seconds after start-up. A page that is still blank after
// 1 s gets a neutral placeholder; a page that has not booted after 8 s and still shows a
// start-up text (its own splash or that placeholder) gets a notice instead of staying stuck.
(function () {
  window.__QEL_STARTUP_GUARD__ = true;
  var frame = 'min-height:100vh;display:flex;align-items:center;justify-content:center;' +
    'background:#1f1815;color:#fff4df;font-family:system-ui,sans-serif;';
  function bodyText() {
    return document.body ? (document.body.innerText || '').trim() : '';
  }
  function show(inner) {
    if (!document.body) return;
    document.body.style.margin = '0';
    document.body.innerHTML = '<div style="' + frame + '">' + inner + '</div>';
  }
  setTimeout(function () {
    if (document.getElementById('root') || bodyText() !== '') return;
    show('<div style="text-align:center">' +
      '<div style="font-size:18px;font-weight:700">Opening Qel...</div>' +
      '<div style="font-size:13px;color:#dfc7ad;margin-top:8px">' +
      'The native app is loading the local document shell.</div></div>');
  }, 1000);
  setTimeout(function () {
    var text = bodyText();
    var starting = text.indexOf('Loading the local app shell') !== -1 ||
      text.indexOf('The native app is loading') !== -1;
    if (window.__QEL_REACT_BOOTED__ || !starting) return;
    show('<div style="max-width:560px;padding:32px;text-align:center">' +
      '<div style="font-size:22px;font-weight:800">Qel could not finish opening</div>' +
      '<div style="font-size:14px;color:#dfc7ad;line-height:1.55;margin-top:12px">' +
      'The packaged app shell did not start within 8 seconds. Quit Qel and install the latest ' +
      'download from Quorvane. If this screen appears again, send it to Quorvane so we can ' +
      'inspect the release build.</div></div>');
  }, 8000);
})();
