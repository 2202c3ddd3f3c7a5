import { fn } from "@acme/widgets";

export function View() {
  return <div>{fn(3)}</div>;
}
