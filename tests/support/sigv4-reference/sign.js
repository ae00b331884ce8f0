// An independent Signature Version 4 signer for the tests: reads a JSON array
// of requests from the file named by its argument and prints, as a JSON array,
// each request's Authorization header and its body's SHA-256 (node's crypto).
//
// A request: { accessKeyId, secretKey, region, service, date (ISO 8601),
//   method, hostname, path (not encoded: the signer encodes it), query {},
//   headers {}, body }
'use strict';

const fs = require('fs');
const crypto = require('crypto');
const { SignatureV4 } = require('@smithy/signature-v4');
const { Sha256 } = require('@aws-crypto/sha256-js');

async function main() {
  const requests = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
  const results = [];
  for (const r of requests) {
    const signer = new SignatureV4({
      credentials: { accessKeyId: r.accessKeyId, secretAccessKey: r.secretKey },
      region: r.region,
      service: r.service,
      sha256: Sha256,
      uriEscapePath: true,
      applyChecksum: false,
    });
    const signed = await signer.sign(
      {
        method: r.method,
        protocol: 'https:',
        hostname: r.hostname,
        path: r.path,
        query: r.query,
        headers: { ...r.headers },
        body: r.body,
      },
      { signingDate: new Date(r.date) },
    );
    results.push({
      authorization: signed.headers.authorization,
      bodySha256: crypto.createHash('sha256').update(r.body, 'utf8').digest('hex'),
    });
  }
  process.stdout.write(JSON.stringify(results));
}

main().catch((error) => {
  process.stderr.write(`${error.stack}\n`);
  process.exit(1);
});
