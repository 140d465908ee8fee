// The feed's hooks over the feed service: runtime (loads and the open posts), mutations (votes and syncs),
// subscriptions (the signed-in session) and the post composer.

import { useEffect } from 'react';
import { loadBackend } from '../backend/loadBackend';
import {
  chooseComposerDestination,
  fetchFeed,
  fetchServerFeedPosts,
  fetchServerFlairs,
  handleFeedCommentVote,
  handleFeedVote,
  handleServerFeedCommentVote,
  handleServerFeedVote,
  openFeedComments,
  openServerFeedPost,
  searchComposerServers,
  startFeedSession,
  submitFeedComment,
  submitServerPost,
  submitServerPostComment,
  syncFeedComment,
  syncFeedPost,
  syncServerFeedComment,
  syncServerFeedPost,
  updateComposer,
  useFeedState,
} from './feedService';

export function useFeedRuntime() {
  const state = useFeedState();
  return { state, fetchFeed, openFeedComments, submitFeedComment, fetchServerFeedPosts, openServerFeedPost, submitServerPostComment };
}

export function useFeedMutations() {
  return {
    handleFeedVote,
    handleServerFeedVote,
    handleFeedCommentVote,
    handleServerFeedCommentVote,
    syncFeedPost,
    syncServerFeedPost,
    syncFeedComment,
    syncServerFeedComment,
  };
}

/** The global feed for the signed-in user: loaded at shell start and kept live while signed in. */
export function useFeedSubscriptions(userId: string | null | undefined, sort?: string): void {
  useEffect(() => {
    if (!userId) return;
    let stop: (() => void) | null = null;
    let active = true;
    void loadBackend().then((client) => {
      if (active) stop = startFeedSession(client, userId, sort);
    });
    return () => {
      active = false;
      stop?.();
    };
    // The sort only seeds the session; later changes go through setFeedSort.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [userId]);
}

export function useServerPostComposer() {
  const { composer } = useFeedState();
  return { composer, fetchServerFlairs, submitServerPost, updateComposer, chooseComposerDestination, searchComposerServers };
}
