// Bearer tokens for the token-guarded endpoints. The server mints them only for a caller that
// shows the launch secret, which the desktop shell places on the window of the pages it shows.
const tokens = new Map();

function launchSecretHeader() {
  const secret = globalThis.__tessivarLaunchSecret;
  return typeof secret === 'string' && secret ? { 'X-Tessivar-Launch-Secret': secret } : {};
}

// One request per subject for the page's life; a failed issue is forgotten so the next call asks again.
export function issueToken(subject = 'ui-page') {
  let pending = tokens.get(subject);
  if (pending) return pending;
  pending = (async () => {
    const res = await fetch('/api/v1/_session/issue', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...launchSecretHeader() },
      body: JSON.stringify({ subject }),
    });
    if (!res.ok) throw new Error(`/_session/issue failed (${res.status})`);
    const body = await res.json();
    if (!body || typeof body.token !== 'string' || !body.token) throw new Error('/_session/issue returned no token');
    return body.token;
  })();
  pending.catch(() => {
    if (tokens.get(subject) === pending) tokens.delete(subject);
  });
  tokens.set(subject, pending);
  return pending;
}

export async function authedFetch(url, init = {}, subject = 'ui-page') {
  const headers = new Headers(init.headers || {});
  if (!headers.has('Authorization')) headers.set('Authorization', `Bearer ${await issueToken(subject)}`);
  return fetch(url, { ...init, headers });
}

export function prewarmAuth(subject = 'ui-page') {
  return issueToken(subject);
}
