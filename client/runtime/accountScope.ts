// What the page holds for the signed-in account (message caches, unread counts, live channels, open crypto
// databases, device clients) belongs to one account scope. Ending the scope closes all of it before another
// account's data loads; work started in an earlier scope checks its guard and drops a late result.

type Closer = (ownerId: string | null) => void | Promise<void>;

let epoch = 0;
let owner: string | null = null;
const closers = new Set<Closer>();

/** Registers what to close when the scope ends (told the account that owned it). Answers the unregister function. */
export function onAccountScopeEnd(closer: Closer): () => void {
  closers.add(closer);
  return () => closers.delete(closer);
}

/** The account the page's data belongs to, or null. */
export function accountScopeOwner(): string | null {
  return owner;
}

/** A guard for async work: true while the scope it was taken in is still current. */
export function accountScopeGuard(): () => boolean {
  const taken = epoch;
  return () => taken === epoch;
}

/** Closes everything of the current scope; guards taken before answer false from here on. */
export async function endAccountScope(): Promise<void> {
  const previous = owner;
  epoch += 1;
  owner = null;
  for (const close of [...closers]) {
    try {
      await close(previous);
    } catch (error) {
      console.warn('[Accounts] Failed to close account data', error);
    }
  }
}

/** The page now shows this account; another account's scope ends first. */
export async function claimAccountScope(userId: string): Promise<void> {
  if (owner === userId) return;
  if (owner !== null) await endAccountScope();
  owner = userId;
}
