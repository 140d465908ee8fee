// Evaluated in the host window by host-window.test.mjs. Loopback call: two peer connections in one page, an oscillator's audio track from A to B, every
// encoded frame AES-GCM encrypted by A's sender transform and decrypted by B's receiver transform.
(async (ms) => {
  const key = await crypto.subtle.generateKey({ name: 'AES-GCM', length: 128 }, false, ['encrypt', 'decrypt']);
  const counts = { encrypted: 0, decrypted: 0, rejected: 0 };
  let seq = 0;
  const encrypt = new TransformStream({
    async transform(frame, ctl) {
      const iv = new Uint8Array(12);
      new DataView(iv.buffer).setUint32(8, ++seq);
      const ct = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-GCM', iv }, key, frame.data));
      const out = new Uint8Array(12 + ct.length);
      out.set(iv);
      out.set(ct, 12);
      frame.data = out.buffer;
      counts.encrypted++;
      ctl.enqueue(frame);
    },
  });
  const decrypt = new TransformStream({
    async transform(frame, ctl) {
      const data = new Uint8Array(frame.data);
      try {
        frame.data = await crypto.subtle.decrypt({ name: 'AES-GCM', iv: data.slice(0, 12) }, key, data.slice(12));
      } catch {
        counts.rejected++;
        return;
      }
      counts.decrypted++;
      ctl.enqueue(frame);
    },
  });
  const config = { encodedInsertableStreams: true };
  const a = new RTCPeerConnection(config);
  const b = new RTCPeerConnection(config);
  a.onicecandidate = (e) => e.candidate && b.addIceCandidate(e.candidate);
  b.onicecandidate = (e) => e.candidate && a.addIceCandidate(e.candidate);
  const audio = new AudioContext();
  await audio.resume();
  const osc = audio.createOscillator();
  const dest = audio.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  const track = dest.stream.getAudioTracks()[0];
  const sender = a.addTrack(track, dest.stream);
  const s = sender.createEncodedStreams();
  s.readable.pipeThrough(encrypt).pipeTo(s.writable);
  const received = new Promise((resolve) => {
    b.ontrack = (e) => {
      const r = e.receiver.createEncodedStreams();
      r.readable.pipeThrough(decrypt).pipeTo(r.writable);
      const el = new Audio();
      el.muted = true;
      el.srcObject = e.streams[0];
      el.play().catch(() => {});
      resolve(e.receiver);
    };
  });
  await a.setLocalDescription(await a.createOffer());
  await b.setRemoteDescription(a.localDescription);
  await b.setLocalDescription(await b.createAnswer());
  await a.setRemoteDescription(b.localDescription);
  const receiver = await received;
  await new Promise((r) => setTimeout(r, ms));
  let inbound = {};
  (await receiver.getStats()).forEach((st) => { if (st.type === 'inbound-rtp') inbound = st; });
  a.close(); b.close(); osc.stop(); await audio.close();
  return { ...counts, packetsReceived: inbound.packetsReceived ?? 0, totalAudioEnergy: inbound.totalAudioEnergy ?? 0,
           payloadBytes: inbound.bytesReceived ?? 0 };
})
