// Keeps the newest page state: every push and every newer fetch makes the
// answers of older fetches stale, so a late answer never overwrites a newer
// state.

export interface LoaderOptions<S> {
  fetch: () => Promise<S>;
  draw: (state: S) => void;
  waiting: () => void;
  failure: (error: unknown) => void;
}

export interface Loader<S> {
  receive(state: S): void;
  refresh(): Promise<void>;
  /**
   * Fetches without showing the waiting card, for a page that already draws a state: the
   * answer is drawn only when no push or newer fetch came meanwhile and it differs from the
   * state received last; a failure keeps what is on show.
   */
  confirm(): Promise<void>;
}

export function createLoader<S>(options: LoaderOptions<S>): Loader<S> {
  let counter = 0;
  // The state received last as its JSON text, written only when a confirmation needs it (a
  // long state costs milliseconds to write, and a push is drawn before anything else).
  let latest: { state: S; text?: string } | null = null;
  const receive = (state: S) => {
    counter += 1;
    latest = { state, text: undefined };
    options.draw(state);
  };
  const latestText = () => {
    if (!latest) return null;
    latest.text ??= JSON.stringify(latest.state);
    return latest.text;
  };
  const refresh = async () => {
    counter += 1;
    const ticket = counter;
    options.waiting();
    let state: S;
    try {
      state = await options.fetch();
    } catch (error) {
      if (counter === ticket) options.failure(error);
      return;
    }
    if (counter === ticket) receive(state);
  };
  const confirm = async () => {
    counter += 1;
    const ticket = counter;
    let state: S;
    try {
      state = await options.fetch();
    } catch (error) {
      console.error("could not confirm the page state:", error);
      return;
    }
    if (counter === ticket && JSON.stringify(state) !== latestText()) receive(state);
  };
  return { receive, refresh, confirm };
}
