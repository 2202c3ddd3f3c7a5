// Project-local helpers. This fn shares its name with the package's fn.
export function fn(a: number): number {
  return a + 1;
}

export function getUser(id: number): string {
  return "user" + id;
}
