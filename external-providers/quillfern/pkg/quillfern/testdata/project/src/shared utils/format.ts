import { getUser } from "../local";
import { fn } from "@acme/widgets";

export const formatted = getUser(fn(5));
