import type { Commands } from "../bridge";
import type { PageState } from "../types";

/** What a screen is drawn with. */
export interface ViewContext {
  state: PageState;
  /** The state on show before this one (none on the first draw). */
  previous: PageState | null;
  commands: Commands;
  /** Milliseconds since the epoch, for the agents' running times. */
  now: () => number;
}
