/** Le prix en euros, « 12,50 € ». */
export function formatPrice(cents: number): string {
  return (cents / 100).toFixed(2).replace(".", ",") + " €";
}

// The shop's own debounce: not the package's.
export function debounce(fn: () => void): () => void {
  return fn;
}
