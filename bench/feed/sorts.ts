// Client-side ranking of one feed page (120 posts) by each sort: microseconds per ranking.
import { FEED_SORTS, sortFeedPosts } from '../../client/feed/feedModel';

const now = Date.now();
const posts = Array.from({ length: 120 }, (_, i) => ({
  id: i,
  created_at: new Date(now - ((i * 7919) % (8 * 24 * 3600)) * 1000).toISOString(),
  upvotes: (i * 37) % 200,
  downvotes: (i * 11) % 40,
}));
const rounds = 2000;
for (const { key } of FEED_SORTS) {
  for (let i = 0; i < 200; i += 1) sortFeedPosts(posts, key, now);
  const t0 = performance.now();
  for (let i = 0; i < rounds; i += 1) sortFeedPosts(posts, key, now);
  const us = ((performance.now() - t0) * 1000) / rounds;
  console.log(`client sort ${key.padEnd(10)} ${us.toFixed(1)} us per 120-post page`);
}
