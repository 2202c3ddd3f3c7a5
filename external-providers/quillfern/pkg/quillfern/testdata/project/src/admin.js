import { getUser } from "./local";

export const admin = getUser(0);
