// Signs the front-end bundles the update host serves, with the committed test
// key in update-key/ (a Minisign key pair made by `minisign -G -W`, without a
// password). Test and demo builds of the program trust its public key; a
// release build never does. Signatures are the pre-hashed Minisign form:
// Ed25519 over the BLAKE2b-512 digest of the bundle, and a global signature
// over the signature and the trusted comment.

import { createHash, createPrivateKey, sign, type KeyObject } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const keyDir = path.join(path.dirname(fileURLToPath(import.meta.url)), 'update-key');

export const updatePublicKeyFile = path.join(keyDir, 'minisign.pub');

interface SigningKey {
  keyId: Buffer;
  privateKey: KeyObject;
}

let s_key: SigningKey | undefined;

// The secret key file's second line, base64 of: "Ed", the KDF algorithm (zero:
// not encrypted), "B2", a 32-byte salt, two 8-byte KDF limits, then the 8-byte
// key id, the 64-byte Ed25519 secret key (seed and public key) and a checksum.
function signingKey(): SigningKey {
  if (s_key) return s_key;
  const line = readFileSync(path.join(keyDir, 'minisign.key'), 'utf8').split('\n')[1] ?? '';
  const bytes = Buffer.from(line.trim(), 'base64');
  if (bytes.length !== 158 || bytes.toString('latin1', 0, 2) !== 'Ed' || bytes.readUInt16LE(2) !== 0)
    throw new Error('update-key/minisign.key is not an unencrypted Minisign secret key');
  const keyId = bytes.subarray(54, 62);
  const secret = bytes.subarray(62, 126);
  const privateKey = createPrivateKey({
    key: { kty: 'OKP', crv: 'Ed25519', d: secret.subarray(0, 32).toString('base64url'), x: secret.subarray(32).toString('base64url') },
    format: 'jwk',
  });
  s_key = { keyId: Buffer.from(keyId), privateKey };
  return s_key;
}

// The public key text a program built for tests carries.
export function updatePublicKey(): string {
  return readFileSync(updatePublicKeyFile, 'utf8').split('\n')[1].trim();
}

// The Minisign signature text of `bundle`, as `minisign -S` writes it.
export function signBundle(bundle: Buffer, trustedComment = 'timestamp:0\tfile:bundle.tar.gz\thashed'): string {
  const { keyId, privateKey } = signingKey();
  const digest = createHash('blake2b512').update(bundle).digest();
  const signature = sign(null, digest, privateKey);
  const global = sign(null, Buffer.concat([signature, Buffer.from(trustedComment, 'utf8')]), privateKey);
  const line = Buffer.concat([Buffer.from('ED', 'latin1'), keyId, signature]).toString('base64');
  return `untrusted comment: signature from the fake update host\n${line}\ntrusted comment: ${trustedComment}\n${global.toString('base64')}\n`;
}
