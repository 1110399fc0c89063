import { execFile } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);

// A certificate authority and a certificate it issued for 127.0.0.1 and
// localhost, made with OpenSSL; EC keys keep it fast.
export async function makeAuthority(dir: string, name: string): Promise<{ ca: string; cert: string; key: string }> {
  fs.mkdirSync(dir, { recursive: true });
  const file = (ext: string) => path.join(dir, `${name}.${ext}`);
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  await run('openssl', [
    'req',
    '-x509',
    ...ec,
    '-keyout',
    file('ca.key'),
    '-out',
    file('ca.pem'),
    '-days',
    '2',
    '-subj',
    `/CN=Zelmar test CA ${name}`,
    '-addext',
    'basicConstraints=critical,CA:TRUE',
    '-addext',
    'keyUsage=critical,keyCertSign,cRLSign',
  ]);
  await run('openssl', ['req', ...ec, '-keyout', file('key'), '-out', file('csr'), '-subj', '/CN=127.0.0.1']);
  fs.writeFileSync(
    file('ext'),
    'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n',
  );
  await run('openssl', [
    'x509',
    '-req',
    '-in',
    file('csr'),
    '-CA',
    file('ca.pem'),
    '-CAkey',
    file('ca.key'),
    '-CAcreateserial',
    '-out',
    file('pem'),
    '-days',
    '2',
    '-extfile',
    file('ext'),
  ]);
  return { ca: file('ca.pem'), cert: file('pem'), key: file('key') };
}
