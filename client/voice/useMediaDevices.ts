// The platform's media devices, read at start and again whenever the platform reports a change.

import { useEffect, useState } from 'react';

export function useMediaDevices(): MediaDeviceInfo[] {
  const [devices, setDevices] = useState<MediaDeviceInfo[]>([]);
  useEffect(() => {
    const media = typeof navigator === 'undefined' ? undefined : navigator.mediaDevices;
    if (!media?.enumerateDevices) return;
    let active = true;
    const read = () =>
      void media
        .enumerateDevices()
        .then((list) => active && setDevices(list))
        .catch(() => undefined);
    read();
    media.addEventListener?.('devicechange', read);
    return () => {
      active = false;
      media.removeEventListener?.('devicechange', read);
    };
  }, []);
  return devices;
}
