// Build step: the Voice SDK's frame-encryption worker as a file at the root of the web build (the desktop host's
// content table embeds it), and the same file from the dev server.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Plugin } from 'vite';
import { VOICE_E2EE_WORKER_PATH } from '../client/voice/voiceModel.ts';

function workerSource(): string {
  const file = createRequire(import.meta.url).resolve('livekit-client/e2ee-worker');
  const resolved = file.endsWith('.mjs') ? file : file.replace(/\.js$/, '.mjs');
  return readFileSync(resolved, 'utf8').replace(/\n\/\/# sourceMappingURL=\S+\s*$/, '\n');
}

export function voiceEncryptionWorker(): Plugin {
  return {
    name: 'halvane-voice-e2ee-worker',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        if (req.url?.split('?')[0] !== VOICE_E2EE_WORKER_PATH) return next();
        res.setHeader('Content-Type', 'text/javascript');
        res.end(workerSource());
      });
    },
    generateBundle() {
      this.emitFile({ type: 'asset', fileName: VOICE_E2EE_WORKER_PATH.slice(1), source: workerSource() });
    },
  };
}
