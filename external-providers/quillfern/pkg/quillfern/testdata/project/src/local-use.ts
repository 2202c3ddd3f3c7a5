import { fn } from "./local";

export const value = fn(41);
