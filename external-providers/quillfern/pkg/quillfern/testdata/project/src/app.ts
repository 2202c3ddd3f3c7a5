import { fn } from "@acme/widgets";
import { getUser } from "./local";

export function main(): number {
  const user = getUser(1);
  return fn(user.length);
}
