import { fn } from "@acme/widgets-extra";

export const label = fn("x");
