import "./style.css";
import { startPage } from "./app";
import { shownOnItsOwn } from "./embedding";

const root = document.getElementById("root");
if (root && shownOnItsOwn(window)) startPage({ root, win: window });
