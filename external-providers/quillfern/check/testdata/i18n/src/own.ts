import { debounce as later } from "@acme/widgets";
import { debounce } from "./prices";

/* 価格は税込み表示です */ export const x = debounce(() => {}), y = later(() => {}, 1);
