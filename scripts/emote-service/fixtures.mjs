// The stand-in emote service's fixture set and its images. Images are drawn here (a face on a coloured tile, one
// variant per emote) and encoded to WebP with Debian's libwebp tools (`cwebp`, `img2webp` for animated ones).

import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// name, popularity, flags: g = in the global set, a = animated, u = not authentic (unlisted)
const TABLE = `
wave 980 g
kayak 910
karate 870 a
kale 640
kangaroo 600
kappa_cat 590 u
katana 560
smile 950 g
heart 940 g
fire 930 g a
party 920 a
thumbsup 900 g
laugh 890 g
cry 860
cool 850 g
sleepy 840
think 830 g
clap 820 a
wow 810
angry 800
ok_hand 790
hi 780 g
catWave 770
dogWave 760
big_grin 750
Sunny 740
moon 730
star 720 g
rocket 710
pizza 700
coffee 690
tea_time 680
bug 670
ghost 660 u
robot 650
wave_goodbye 620
`;

export const FIXTURE_EMOTES = TABLE.trim()
  .split('\n')
  .map((line) => {
    const [name, popularity, flags = ''] = line.trim().split(/\s+/);
    return {
      id: createHash('sha256').update(`halvane-emote:${name}`).digest('hex').slice(0, 24),
      name,
      popularity: Number(popularity),
      global: flags.includes('g'),
      animated: flags.includes('a'),
      authentic: !flags.includes('u'),
    };
  });

function hashOf(name) {
  return createHash('sha256').update(name).digest();
}

/** One frame as RGBA pixels: a rounded tile, a face with eyes and a mouth picked from the name's hash. */
function drawFrame(name, size, frame) {
  const h = hashOf(name);
  const px = Buffer.alloc(size * size * 4);
  const hue = (h[0] / 255) * 360;
  const [r, g, b] = hsl(hue, 0.65, 0.55);
  const [fr, fg, fb] = hsl((hue + 180) % 360, 0.8, 0.85);
  const c = size / 2;
  const mouth = h[1] % 3;
  const eyeY = size * 0.4;
  const blink = frame % 2 === 1;
  for (let y = 0; y < size; y++) {
    for (let x = 0; x < size; x++) {
      const i = (y * size + x) * 4;
      const dx = x + 0.5 - c;
      const dy = y + 0.5 - c;
      const d = Math.hypot(dx, dy);
      if (d > size * 0.47) continue;
      let color = d > size * 0.42 ? [r * 0.6, g * 0.6, b * 0.6] : [fr, fg, fb];
      const eye = (ex) => Math.hypot(x + 0.5 - ex, (y + 0.5 - eyeY) * (blink ? 3 : 1)) < size * 0.06;
      if (eye(size * 0.35) || eye(size * 0.65)) color = [30, 30, 40];
      const my = y + 0.5 - size * 0.62;
      const mx = x + 0.5 - c;
      if (mouth === 0 && Math.abs(Math.hypot(mx, my + size * 0.08) - size * 0.2) < size * 0.03 && my > -size * 0.02) color = [30, 30, 40];
      if (mouth === 1 && Math.hypot(mx, my) < size * 0.09) color = [120, 20, 30];
      if (mouth === 2 && Math.abs(my) < size * 0.03 && Math.abs(mx) < size * 0.18) color = [30, 30, 40];
      px[i] = color[0];
      px[i + 1] = color[1];
      px[i + 2] = color[2];
      px[i + 3] = 255;
    }
  }
  return px;
}

function hsl(h, s, l) {
  const k = (n) => (n + h / 30) % 12;
  const a = s * Math.min(l, 1 - l);
  const f = (n) => l - a * Math.max(-1, Math.min(k(n) - 3, Math.min(9 - k(n), 1)));
  return [Math.round(f(0) * 255), Math.round(f(8) * 255), Math.round(f(4) * 255)];
}

function pam(size, pixels) {
  const header = `P7\nWIDTH ${size}\nHEIGHT ${size}\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n`;
  return Buffer.concat([Buffer.from(header), pixels]);
}

const STAMP = 'fixtures.stamp';

/** Writes {dir}/{id}/{1x,2x}.webp for every fixture emote; a second call with the same set does nothing. */
export function generateEmoteImages(dir) {
  const stamp = createHash('sha256').update(JSON.stringify(FIXTURE_EMOTES)).update(readFileSync(new URL(import.meta.url))).digest('hex');
  if (existsSync(join(dir, STAMP)) && readFileSync(join(dir, STAMP), 'utf8') === stamp) return;
  mkdirSync(dir, { recursive: true });
  const work = mkdtempSync(join(tmpdir(), 'halvane-emotes-'));
  try {
    for (const emote of FIXTURE_EMOTES) {
      const out = join(dir, emote.id);
      mkdirSync(out, { recursive: true });
      for (const [label, size] of [['1x', 32], ['2x', 64]]) {
        const target = join(out, `${label}.webp`);
        const frames = emote.animated ? [0, 1] : [0];
        const inputs = frames.map((frame) => {
          const file = join(work, `${emote.id}-${label}-${frame}.pam`);
          writeFileSync(file, pam(size, drawFrame(emote.name, size, frame)));
          return file;
        });
        const temp = `${target}.${process.pid}.${Math.random().toString(36).slice(2)}.tmp`;
        if (emote.animated) execFileSync('img2webp', ['-loop', '0', '-lossless', '-d', '400', ...inputs, '-o', temp], { stdio: 'ignore' });
        else execFileSync('cwebp', ['-quiet', '-lossless', inputs[0], '-o', temp], { stdio: 'ignore' });
        renameSync(temp, target);
      }
    }
    writeFileSync(join(dir, STAMP), stamp);
  } finally {
    rmSync(work, { recursive: true, force: true });
  }
}
