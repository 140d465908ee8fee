// The shell's place (mode, view, selections), restored per account and saved whenever it changes.

import { useCallback, useEffect, useRef, useState } from 'react';
import {
  getDefaultNavigationState,
  loadNavigationState,
  saveNavigationState,
  type NavigationState,
} from '../runtime/navigationState';

export type ShellPlace = NavigationState;
/** A conversation is open (and so is its composer) only while a channel's messages are the main view. */
export function hasOpenConversation(place: ShellPlace): boolean {
  return place.mode === 'servers' && place.selectedChannelId != null && place.mainContentView === 'default' && !place.serverFeedView;
}

export type UpdatePlace = (patch: Partial<ShellPlace> | ((place: ShellPlace) => Partial<ShellPlace>)) => void;

export function useShellPlace(userId: string | null | undefined): { place: ShellPlace; restored: boolean; updatePlace: UpdatePlace } {
  const [place, setPlace] = useState<ShellPlace>(getDefaultNavigationState);
  const [restored, setRestored] = useState(false);
  const restoredFor = useRef<string | null | undefined>(undefined);

  useEffect(() => {
    let active = true;
    setRestored(false);
    const load = userId ? loadNavigationState(userId) : Promise.resolve(getDefaultNavigationState());
    void load.then((state) => {
      if (!active) return;
      restoredFor.current = userId;
      setPlace(state);
      setRestored(true);
    });
    return () => {
      active = false;
    };
  }, [userId]);

  useEffect(() => {
    if (!restored || restoredFor.current !== userId) return;
    void saveNavigationState(userId, place);
  }, [place, restored, userId]);

  const updatePlace = useCallback<UpdatePlace>((patch) => {
    setPlace((current) => ({ ...current, ...(typeof patch === 'function' ? patch(current) : patch) }));
  }, []);

  return { place, restored, updatePlace };
}
