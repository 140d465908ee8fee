// The microphone's input volume: a gain stage installed on the local microphone track as an SDK processor.

import type { AudioProcessorOptions, LocalAudioTrack, Track, TrackProcessor } from 'livekit-client';
import { INPUT_VOLUME_PROCESSOR_NAME, inputGain } from './voiceModel';

export function createInputVolumeProcessor(gain: number): TrackProcessor<Track.Kind.Audio, AudioProcessorOptions> {
  let nodes: { source: MediaStreamAudioSourceNode; gain: GainNode; sink: MediaStreamAudioDestinationNode } | null = null;
  const teardown = () => {
    nodes?.source.disconnect();
    nodes?.gain.disconnect();
    nodes = null;
  };
  const processor: TrackProcessor<Track.Kind.Audio, AudioProcessorOptions> = {
    name: INPUT_VOLUME_PROCESSOR_NAME,
    async init({ track, audioContext }) {
      teardown();
      const source = audioContext.createMediaStreamSource(new MediaStream([track]));
      const stage = audioContext.createGain();
      stage.gain.value = gain;
      const sink = audioContext.createMediaStreamDestination();
      source.connect(stage).connect(sink);
      nodes = { source, gain: stage, sink };
      processor.processedTrack = sink.stream.getAudioTracks()[0];
    },
    async restart(opts) {
      await processor.init(opts);
    },
    async destroy() {
      teardown();
      processor.processedTrack = undefined;
    },
  };
  return processor;
}

/** At 100 the microphone runs unprocessed; otherwise a processor of our name (replacing an older one) scales it. */
export async function applyInputVolume(track: LocalAudioTrack | undefined, volume: number): Promise<void> {
  if (!track) return;
  const gain = inputGain(volume);
  if (track.getProcessor()?.name === INPUT_VOLUME_PROCESSOR_NAME) await track.stopProcessor();
  if (gain === null) return;
  await track.setProcessor(createInputVolumeProcessor(gain));
}
