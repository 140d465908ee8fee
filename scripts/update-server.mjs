#!/usr/bin/env node
// Local update server: serves "/downloads/latest.json" and the release files of one directory on
// this machine, and publishes releases into it (an archive of the host, signed with minisign).
//
//   node scripts/update-server.mjs serve DIR [--port N]        prints {"url": ...} when ready
//   node scripts/update-server.mjs publish DIR HOST VERSION SECRET_KEY BASE_URL
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, createReadStream, writeFileSync, renameSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

export const UPDATE_PLATFORM = 'linux-x86_64';
const FILE_NAME = /^[A-Za-z0-9][A-Za-z0-9._-]{0,127}$/;

/** Serves DIR under /downloads/ on 127.0.0.1; GET and HEAD only, plain file names only. */
export function serveUpdates(dir, { port = 0 } = {}) {
  const server = createServer((req, res) => {
    const path = (req.url ?? '').split('?')[0];
    const name = path.startsWith('/downloads/') ? path.slice('/downloads/'.length) : '';
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405, { Allow: 'GET, HEAD' }).end();
      return;
    }
    let size = -1;
    if (FILE_NAME.test(name)) {
      try {
        const st = statSync(join(dir, name));
        if (st.isFile()) size = st.size;
      } catch {}
    }
    if (size < 0) {
      res.writeHead(404, { 'Content-Type': 'text/plain' }).end('not found\n');
      return;
    }
    res.writeHead(200, {
      'Content-Type': name.endsWith('.json') ? 'application/json' : 'application/octet-stream',
      'Content-Length': size,
      'Cache-Control': 'no-cache',
    });
    if (req.method === 'HEAD') return res.end();
    createReadStream(join(dir, name)).on('error', () => res.destroy()).pipe(res);
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      const url = `http://127.0.0.1:${server.address().port}`;
      const close = () =>
        new Promise((r) => {
          server.close(r);
          server.closeAllConnections();
        });
      resolve({ url, close });
    });
  });
}

/**
 * Publishes HOST (an executable) as VERSION: DIR/halvane-VERSION-linux-x86_64.tar.gz, its minisign
 * signature, and DIR/latest.json naming it under BASE_URL/downloads/.
 */
export function publishRelease({ dir, host, version, secretKey, baseUrl, notes = `Halvane ${version}` }) {
  mkdirSync(dir, { recursive: true });
  const stage = mkdtempSync(join(tmpdir(), 'halvane-release-'));
  try {
    copyFileSync(host, join(stage, 'halvane'));
    const archive = `halvane-${version}-${UPDATE_PLATFORM}.tar.gz`;
    execFileSync('tar', ['--owner=0', '--group=0', '-czf', join(dir, archive), '-C', stage, 'halvane']);
    const signature = join(dir, `${archive}.minisig`);
    execFileSync('minisign', ['-S', '-s', secretKey, '-m', join(dir, archive), '-x', signature, '-t', `halvane ${version}`], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
    const description = {
      version,
      notes,
      pub_date: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
      platforms: {
        [UPDATE_PLATFORM]: {
          url: `${baseUrl}/downloads/${archive}`,
          signature: readFileSync(signature).toString('base64'),
        },
      },
    };
    writeFileSync(join(dir, 'latest.json.tmp'), JSON.stringify(description, null, 2) + '\n');
    renameSync(join(dir, 'latest.json.tmp'), join(dir, 'latest.json'));
    return description;
  } finally {
    rmSync(stage, { recursive: true, force: true });
  }
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const [command, ...args] = process.argv.slice(2);
  if (command === 'serve' && args[0]) {
    const portAt = args.indexOf('--port');
    const server = await serveUpdates(args[0], { port: portAt > 0 ? Number(args[portAt + 1]) : 0 });
    console.log(JSON.stringify({ url: server.url, latest: `${server.url}/downloads/latest.json` }));
    const stop = () => server.close().then(() => process.exit(0));
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  } else if (command === 'publish' && args.length === 5) {
    const [dir, host, version, secretKey, baseUrl] = args;
    const release = publishRelease({ dir, host, version, secretKey, baseUrl });
    console.log(`[update-server] published ${release.version} in ${dir}`);
  } else {
    console.error('usage: update-server.mjs serve DIR [--port N] | publish DIR HOST VERSION SECRET_KEY BASE_URL');
    process.exit(2);
  }
}
