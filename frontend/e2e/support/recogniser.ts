import { servicePort, type RunFacts } from './env';

// The reference service decodes one upload at a time, and a transcription a
// test leaves behind (cancelled from the veil, or cut off when the
// application stops) ends only after the utterance being decoded, up to
// fifteen seconds of sound, which can take as long again. Waiting here
// until the service takes uploads again keeps the next test's upload from
// being refused as busy.
export async function waitForFreeRecogniser(facts: RunFacts, timeoutMs = 120_000): Promise<void> {
  const origin = `http://127.0.0.1:${servicePort()}`;
  const login = await fetch(`${origin}/v1/auth/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ username: facts.user, password: facts.password }),
  });
  if (!login.ok) throw new Error(`e2e: signing in to the speech service answered ${login.status}`);
  const { token } = (await login.json()) as { token: string };
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    // An empty upload is refused at once: as busy from its head while the
    // recogniser decodes, as invalid audio once it is free.
    const probe = await fetch(`${origin}/v1/stt/transcribe`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', authorization: `Bearer ${token}` },
      body: JSON.stringify({ audioBase64: '' }),
    });
    await probe.arrayBuffer();
    if (probe.status !== 503) return;
    if (Date.now() > deadline) throw new Error('e2e: the speech recogniser stayed busy');
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
}
