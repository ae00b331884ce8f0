// node webview-monitor.js SCRIPT-FILE
//
// Runs the crash kit's web-view monitor script in a fake page `window` and
// checks what a page sees: its own onload still runs, its own onerror (also
// one set after the script) still gets every error with all five arguments,
// and each error is posted to the "blackbox" message handler as
// {msg, url, line, column}. Exits non-zero on the first difference. (Bodies
// are copied out of the page's realm before they are compared.)
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const source = fs.readFileSync(process.argv[2], 'utf8');

function makePage() {
  const posted = [];
  const window = {
    webkit: { messageHandlers: { blackbox: { postMessage: (body) => posted.push({ ...body }) } } },
  };
  window.window = window;
  vm.createContext(window);
  return { window, posted };
}

// A page with handlers of its own before and after the script.
{
  const { window, posted } = makePage();
  const calls = [];
  window.onload = function () { calls.push('page onload'); };
  window.onerror = function () { calls.push('first onerror'); };
  vm.runInContext(source, window);
  assert.notEqual(window.onerror, undefined);
  // The page replaces onerror before it has loaded; load takes it over.
  window.onerror = function (...args) { calls.push(['page onerror', ...args]); return true; };
  window.onload();
  assert.deepEqual(calls, ['page onload']);
  const error = new Error('boom');
  const handled = window.onerror('Uncaught Error: boom', 'https://page.test/app.js', 12, 34, error);
  assert.equal(handled, true, "the page's answer is kept");
  assert.deepEqual(posted, [{ msg: 'Uncaught Error: boom', url: 'https://page.test/app.js', line: 12, column: 34 }]);
  assert.equal(calls.length, 2);
  assert.deepEqual(calls[1].slice(0, 5), ['page onerror', 'Uncaught Error: boom', 'https://page.test/app.js', 12, 34]);
  assert.equal(calls[1][5], error, 'the error object is handed on too');
}

// A page without handlers: errors are still posted and nothing throws.
{
  const { window, posted } = makePage();
  vm.runInContext(source, window);
  window.onload();
  window.onerror(42, undefined, 0, 0, undefined);
  assert.deepEqual(posted, [{ msg: 42, url: undefined, line: 0, column: 0 }]);
}

console.log('webview monitor: 2 pages checked');
