import { render } from "@acme/widgets";
import { getUser } from "./local";

export const Widget = () => <span>{render(getUser(2))}</span>;
