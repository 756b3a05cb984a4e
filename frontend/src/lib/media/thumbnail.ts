// The square a photo's thumbnail is cut from, in pixels of the uploaded
// picture: as one rectangle, and in the "bottom,left,right,top" form the
// profile upload takes.

export interface CropFractions {
  x: number;
  y: number;
  width: number;
  height: number;
}

const clamp = (n: number, low: number, high: number) => Math.min(high, Math.max(low, n));

export interface PixelRect {
  top: number;
  bottom: number;
  left: number;
  right: number;
}

/** The member's selection (fractions of the picture), or the largest centred square. */
export function thumbnailRect(width: number, height: number, crop?: CropFractions | null): PixelRect {
  let left: number;
  let top: number;
  let right: number;
  let bottom: number;
  if (crop) {
    left = clamp(Math.round(crop.x * width), 0, width);
    top = clamp(Math.round(crop.y * height), 0, height);
    right = clamp(Math.round((crop.x + crop.width) * width), left, width);
    bottom = clamp(Math.round((crop.y + crop.height) * height), top, height);
  } else {
    const side = Math.min(width, height);
    left = Math.floor((width - side) / 2);
    top = Math.floor((height - side) / 2);
    right = left + side;
    bottom = top + side;
  }
  return { top, bottom, left, right };
}

export function thumbnailQuery(width: number, height: number, crop?: CropFractions | null): string {
  const { bottom, left, right, top } = thumbnailRect(width, height, crop);
  return [bottom, left, right, top].join(",");
}
