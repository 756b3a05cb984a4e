// The size a re-encoded video gets: upright, fitted into 1280 x 720 along
// its long side, never enlarged, even sides of at least 2.

const LONG_SIDE = 1280;
const SHORT_SIDE = 720;

const even = (n: number) => Math.max(2, Math.floor(n / 2) * 2);

export function reencodeTarget(codedWidth: number, codedHeight: number, rotation: number): { width: number; height: number } {
  const turned = rotation === 90 || rotation === 270;
  const width = turned ? codedHeight : codedWidth;
  const height = turned ? codedWidth : codedHeight;
  const landscape = width >= height;
  const boxW = landscape ? LONG_SIDE : SHORT_SIDE;
  const boxH = landscape ? SHORT_SIDE : LONG_SIDE;
  const scale = Math.min(1, boxW / Math.max(1, width), boxH / Math.max(1, height));
  return { width: even(width * scale), height: even(height * scale) };
}

/**
 * How a decoded frame is drawn on the target canvas: turned by `rotation`
 * degrees clockwise about the canvas centre, scaled to fit (so for a quarter
 * turn it fits the canvas with its sides swapped), centred on the origin.
 */
export function framePlacement(
  rotation: number, canvas: { width: number; height: number }, frame: { width: number; height: number },
): { radians: number; width: number; height: number } {
  const turned = rotation === 90 || rotation === 270;
  const boxW = turned ? canvas.height : canvas.width;
  const boxH = turned ? canvas.width : canvas.height;
  const scale = Math.min(boxW / Math.max(1, frame.width), boxH / Math.max(1, frame.height));
  return { radians: (rotation * Math.PI) / 180, width: frame.width * scale, height: frame.height * scale };
}
