// The few facts the forwarder reads from a client's session description.

export const AUDIO_LEVEL_URI = 'urn:ietf:params:rtp-hdrext:ssrc-audio-level';
const DIRECTIONS = new Set(['sendrecv', 'sendonly', 'recvonly', 'inactive']);

/**
 * The media sections of an SDP: kind, mid, direction, the sender's track id (msid) and the audio-level
 * extension id.
 * @param {string} sdp
 * @returns {{ kind: string, port: number, mid: string, direction: string, trackId: string, audioLevelId: number }[]}
 */
export function mediaSections(sdp) {
  const sections = [];
  let cur = null;
  for (const raw of sdp.split(/\r?\n/)) {
    const line = raw.trim();
    if (line.startsWith('m=')) {
      const [kind, port] = line.slice(2).split(' ');
      cur = { kind, port: Number(port), mid: '', direction: 'sendrecv', trackId: '', audioLevelId: 0 };
      sections.push(cur);
    } else if (!cur) {
      continue;
    } else if (line.startsWith('a=mid:')) {
      cur.mid = line.slice(6);
    } else if (line.startsWith('a=msid:')) {
      cur.trackId = line.slice(7).split(' ')[1] ?? '';
    } else if (line.startsWith('a=extmap:') && line.includes(AUDIO_LEVEL_URI)) {
      cur.audioLevelId = parseInt(line.slice(9), 10) || 0;
    } else if (line.startsWith('a=') && DIRECTIONS.has(line.slice(2))) {
      cur.direction = line.slice(2);
    }
  }
  return sections;
}

/** The offer without simulcast: the answer then asks for a single encoding of each video. */
export function withoutSimulcast(sdp) {
  return sdp
    .split(/\r\n/)
    .filter((line) => !line.startsWith('a=simulcast:') && !line.startsWith('a=rid:'))
    .join('\r\n');
}
