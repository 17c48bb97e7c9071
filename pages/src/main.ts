import "./style.css";
import { startPage } from "./app";

const root = document.getElementById("root");
if (root) startPage({ root, win: window });
