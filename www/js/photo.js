// The visitor's photo: taken with the device camera, or chosen with a file
// picker where there is no camera. The picture is cropped to a square and
// scaled down in the browser, so that its PNG base64 text stays well within
// the server's limit.

export const MAX_PHOTO_CHARS = 900000;
const FIRST_SIDE = 360;
const SMALLEST_SIDE = 120;

// Draws the centre square of `source` (width w, height h) at `side` pixels
// and returns the PNG as base64 text, shrinking until the text fits.
export function squarePng(source, w, h, maxChars = MAX_PHOTO_CHARS) {
  const crop = Math.min(w, h);
  const sx = (w - crop) / 2;
  const sy = (h - crop) / 2;
  const canvas = document.createElement('canvas');
  for (let side = Math.min(FIRST_SIDE, crop); ; side = Math.floor(side * 0.8)) {
    canvas.width = side;
    canvas.height = side;
    const context = canvas.getContext('2d');
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, side, side);
    context.drawImage(source, sx, sy, crop, crop, 0, 0, side, side);
    const base64 = canvas.toDataURL('image/png').split(',')[1];
    if (base64.length <= maxChars || side <= SMALLEST_SIDE) return base64;
  }
}

export class PhotoTaker {
  // video: <video>; preview: <img>; onChange(base64 or null); onCamera(available)
  constructor({ video, preview, onChange = () => {}, onCamera = () => {} }) {
    this.video = video;
    this.preview = preview;
    this.onChange = onChange;
    this.onCamera = onCamera;
    this.stream = null;
    this.base64 = null;
  }

  get hasCamera() {
    return this.stream !== null;
  }

  async start() {
    this.stop();
    if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
      this.onCamera(false);
      return false;
    }
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({
        video: { facingMode: 'user', width: { ideal: 640 }, height: { ideal: 480 } },
        audio: false,
      });
      this.video.srcObject = this.stream;
      await this.video.play().catch(() => {});
      this.onCamera(true);
      return true;
    } catch {
      this.stream = null;
      this.onCamera(false);
      return false;
    }
  }

  stop() {
    if (this.stream) for (const track of this.stream.getTracks()) track.stop();
    this.stream = null;
    if (this.video) this.video.srcObject = null;
  }

  capture() {
    const { video } = this;
    if (!this.stream || !video.videoWidth) return null;
    this.set(squarePng(video, video.videoWidth, video.videoHeight));
    return this.base64;
  }

  // Reads a picked image file; rejects when it is not an image the browser reads.
  async fromFile(file) {
    const bitmap = await createImageBitmap(file);
    try {
      this.set(squarePng(bitmap, bitmap.width, bitmap.height));
    } finally {
      bitmap.close();
    }
    return this.base64;
  }

  set(base64) {
    this.base64 = base64;
    if (base64) {
      this.preview.src = `data:image/png;base64,${base64}`;
      this.preview.hidden = false;
    } else {
      this.preview.removeAttribute('src');
      this.preview.hidden = true;
    }
    this.onChange(base64);
  }

  clear() {
    this.set(null);
  }
}
