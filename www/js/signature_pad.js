// A signature drawn on a canvas with a mouse, a pen or a finger (pointer
// events), or written from a typed name for those who cannot draw one.
// The result is a PNG on a white ground, as base64 text.

export class SignaturePad {
  constructor(canvas, { onChange = () => {} } = {}) {
    this.canvas = canvas;
    this.context = canvas.getContext('2d');
    this.onChange = onChange;
    this.drawing = false;
    this.empty = true;
    this.last = null;
    canvas.style.touchAction = 'none';
    canvas.addEventListener('pointerdown', (event) => this.start(event));
    canvas.addEventListener('pointermove', (event) => this.move(event));
    for (const type of ['pointerup', 'pointercancel', 'lostpointercapture']) {
      canvas.addEventListener(type, () => this.stop());
    }
    this.clear();
  }

  clear() {
    const { context, canvas } = this;
    context.fillStyle = '#ffffff';
    context.fillRect(0, 0, canvas.width, canvas.height);
    this.empty = true;
    this.onChange(this);
  }

  isEmpty() {
    return this.empty;
  }

  point(event) {
    const box = this.canvas.getBoundingClientRect();
    return {
      x: ((event.clientX - box.left) * this.canvas.width) / box.width,
      y: ((event.clientY - box.top) * this.canvas.height) / box.height,
      pressure: event.pressure > 0 && event.pointerType === 'pen' ? event.pressure : 0.5,
    };
  }

  start(event) {
    if (event.button !== undefined && event.button > 0) return;
    event.preventDefault();
    try {
      this.canvas.setPointerCapture(event.pointerId);
    } catch {
      // Without capture a stroke that leaves the pad just ends there.
    }
    this.drawing = true;
    this.last = this.point(event);
    this.dot(this.last);
  }

  move(event) {
    if (!this.drawing) return;
    event.preventDefault();
    const events = event.getCoalescedEvents ? event.getCoalescedEvents() : [];
    for (const each of events.length ? events : [event]) {
      const next = this.point(each);
      this.line(this.last, next);
      this.last = next;
    }
  }

  stop() {
    if (!this.drawing) return;
    this.drawing = false;
    this.last = null;
    this.onChange(this);
  }

  width(point) {
    return (this.canvas.width / 200) * (0.6 + point.pressure);
  }

  dot(point) {
    const { context } = this;
    context.fillStyle = '#0b1f3a';
    context.beginPath();
    context.arc(point.x, point.y, this.width(point) / 2, 0, Math.PI * 2);
    context.fill();
    this.empty = false;
  }

  line(from, to) {
    const { context } = this;
    context.strokeStyle = '#0b1f3a';
    context.lineCap = 'round';
    context.lineJoin = 'round';
    context.lineWidth = this.width(to);
    context.beginPath();
    context.moveTo(from.x, from.y);
    context.lineTo(to.x, to.y);
    context.stroke();
    this.empty = false;
  }

  // Writes `text` across the pad in a handwriting-like face.
  write(text) {
    this.clear();
    const clean = String(text).trim();
    if (!clean) return;
    const { context, canvas } = this;
    let size = Math.round(canvas.height * 0.45);
    context.fillStyle = '#0b1f3a';
    context.textBaseline = 'middle';
    do {
      context.font = `italic ${size}px "Segoe Script", "Brush Script MT", cursive, serif`;
      size -= 2;
    } while (context.measureText(clean).width > canvas.width * 0.9 && size > 10);
    context.fillText(clean, canvas.width * 0.05, canvas.height / 2);
    this.empty = false;
    this.onChange(this);
  }

  toBase64() {
    return this.canvas.toDataURL('image/png').split(',')[1];
  }
}
