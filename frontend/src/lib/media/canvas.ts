// Encoding a canvas, with the callback of toBlob as a promise.

/** The canvas encoded in `type` (the engine may fall back to PNG); null when it cannot encode. */
export function canvasBlob(canvas: HTMLCanvasElement, type: string, quality?: number): Promise<Blob | null> {
  return new Promise((resolve) => {
    try {
      canvas.toBlob(resolve, type, quality);
    } catch {
      // A canvas tainted by another origin refuses to be read.
      resolve(null);
    }
  });
}
