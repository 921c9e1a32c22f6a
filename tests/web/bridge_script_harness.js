// Runs the bridge script the way a web view does at document start, in a
// fresh global for one page address, inside a closure that holds an invoke
// function recording its calls (as the framework's script holds its own);
// then calls every method once and prints what the page saw as JSON on
// standard output. The document's origin is the address's unless given (an
// about:blank or a sandboxed page has another).
//   node bridge_script_harness.js SCRIPT_FILE PAGE_URL [taken|-] [DOCUMENT_ORIGIN]
'use strict';
const vm = require('vm');
const fs = require('fs');

const [scriptFile, pageUrl, preset, documentOrigin] = process.argv.slice(2);
const script = fs.readFileSync(scriptFile, 'utf8');
const page = new URL(pageUrl);

const calls = [];
const global = {};
global.window = global;
global.location = { href: page.href, protocol: page.protocol, hostname: page.hostname, origin: page.origin };
global.self = global;
global.origin = documentOrigin || page.origin;
global.__testInvoke = function (cmd, args, options) {
  const call = [cmd, args === undefined ? '(none)' : args];
  if (options !== undefined) call.push(options);
  calls.push(call);
  return 'promise of ' + cmd;
};
if (preset === 'taken') {
  global.zelmarDesktop = 'the page its own';
  global.zelmarStart = 'the page its own';
}
vm.createContext(global);
const inClosure = '(function (invoke) {\n' + script + '\n})(__testInvoke);';
vm.runInContext(inClosure, global);
// A second run in the same document changes nothing and throws nothing.
vm.runInContext(inClosure, global);
delete global.__testInvoke;

function describe(name) {
  const property = Object.getOwnPropertyDescriptor(global, name);
  if (!property) return null;
  const value = property.value;
  if (typeof value !== 'object') return { value: value };
  return {
    writable: property.writable,
    enumerable: property.enumerable,
    configurable: property.configurable,
    frozen: Object.isFrozen(value),
    keys: Object.keys(value)
  };
}

const out = { desktop: describe('zelmarDesktop'), start: describe('zelmarStart') };

const desktop = global.zelmarDesktop;
if (desktop && typeof desktop === 'object') {
  out.version = desktop.version;
  out.platform = desktop.platform;
  out.features = desktop.features;
  out.featuresFrozen = Object.isFrozen(desktop.features);
  out.offlineCacheFrozen = Object.isFrozen(desktop.offlineCache);
  out.answer = desktop.openExternal('https://example.org/');
  desktop.openWindow('/agenda');
  desktop.captureWindow();
  desktop.showDownload(3);
  desktop.saveDownload('Attest 1/2 é.pdf', 'the bytes');
  desktop.workstation();
  desktop.pairWorkstation('ABC-123');
  desktop.workstationSignedIn();
  desktop.workstationSignedIn(null);
  desktop.workstationSignedIn('token');
  desktop.notifications();
  desktop.notificationsSignedIn({ practitionerId: 'p1' });
  desktop.notificationsSignedOut();
  desktop.setNotificationNames(false);
  desktop.setBadge(4);
  desktop.signedOut();
  desktop.update();
  desktop.installUpdate();
  desktop.offlineCache.write({ user: { id: '7' } });
  desktop.offlineCache.wipe();
  desktop.offlineCache.wipe('7');
  desktop.offlineCache.read();

  const attempts = [
    () => { desktop.version = '9.9.9'; },
    () => { desktop.features.push('more'); },
    () => { global.zelmarDesktop = {}; },
    () => { delete global.zelmarDesktop; },
    () => { desktop.offlineCache.read = null; }
  ];
  for (const attempt of attempts) {
    try { attempt(); } catch (e) { /* frozen: refused */ }
  }
  out.afterTampering = {
    version: global.zelmarDesktop.version,
    features: global.zelmarDesktop.features.length,
    same: global.zelmarDesktop === desktop,
    read: typeof desktop.offlineCache.read
  };
}

const start = global.zelmarStart;
if (start && typeof start === 'object') {
  out.site = start.site;
  out.answer = start.readOfflineCache();
}
out.calls = calls;
process.stdout.write(JSON.stringify(out));
