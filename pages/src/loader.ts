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
}

export function createLoader<S>(options: LoaderOptions<S>): Loader<S> {
  let counter = 0;
  const receive = (state: S) => {
    counter += 1;
    options.draw(state);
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
  return { receive, refresh };
}
