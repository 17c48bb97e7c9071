// Our pages draw only as the window's own document. A page of another origin that frames
// one of them (to borrow its look) gets an empty frame; the application also refuses to load
// our documents into frames, this is the second line.
export function shownOnItsOwn(win: Window): boolean {
  try {
    return win.top === win && win.parent === win;
  } catch {
    return false;
  }
}
