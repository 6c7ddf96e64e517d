// Runs the inline script of a served sign-in page in Node with a minimal DOM and without the
// vendor's SDK, then prints what the page shows: {"error": <error box text or null>, "message": ...}.
//   node signin_page_runner.js PAGE_FILE [with-sdk-stub [sign-in]]
// With "sign-in" a provider sign-in succeeds and the post to the application is recorded.
const fs = require('fs');
const vm = require('vm');

const page = fs.readFileSync(process.argv[2], 'utf8');
const scripts = [...page.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
if (scripts.length !== 1) throw new Error('expected one inline script, found ' + scripts.length);

function element() {
  return { textContent: '', style: { display: '' } };
}
const elements = {
  loader: element(), 'firebaseui-auth-container': element(), message: element(), 'error-message': element(),
};
const started = [];
let uiConfig = null;
const posted = [];
const context = {
  console: { log() {}, error() {} },
  document: { getElementById: (id) => elements[id] },
  window: { close() {} },
  setTimeout() {},
  fetch: async (url, options) => {
    posted.push({ url, method: options.method, headers: options.headers, body: JSON.parse(options.body) });
    return { ok: true, status: 200, statusText: 'OK', text: async () => '' };
  },
};
if (process.argv[3] === 'with-sdk-stub') {
  function Provider() {}
  Provider.PROVIDER_ID = 'provider';
  context.firebase = {
    initializeApp(config) { started.push(['initializeApp', config.apiKey]); },
    auth: Object.assign(() => ({}), { GithubAuthProvider: Provider, GoogleAuthProvider: Provider }),
  };
  context.firebaseui = {
    auth: {
      CredentialHelper: { GOOGLE_YOLO: 'googleyolo' },
      AuthUI: function () {
        this.start = (container, config) => {
          uiConfig = config;
          started.push(['start', container, config.signInFlow, config.signInOptions.length]);
        };
      },
    },
  };
}
vm.runInNewContext(scripts[0], context);

async function main() {
  if (process.argv[4] === 'sign-in' && uiConfig) {
    const user = { uid: 'u-1', email: 'a@example.com', refreshToken: 'rt-1', getIdToken: async (force) => 'id-' + force };
    const redirect = uiConfig.callbacks.signInSuccessWithAuthResult({ user });
    started.push(['redirect', redirect]);
    for (let i = 0; i < 10; ++i) await new Promise((resolve) => setImmediate(resolve));
  }
  const box = elements['error-message'];
  const shown = { error: box.style.display === 'block' ? box.textContent : null, message: elements.message.textContent, started };
  if (posted.length) shown.posted = posted;
  process.stdout.write(JSON.stringify(shown));
}
main();
