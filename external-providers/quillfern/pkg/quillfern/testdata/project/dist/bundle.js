import { getUser } from "../src/local";

export const b = getUser(7);
