// At most `max` jobs at once; the others wait their turn in order.

export class Slots {
  private running = 0;
  private readonly waiting: (() => void)[] = [];

  constructor(private readonly max: number) {}

  async run<T>(job: () => Promise<T>): Promise<T> {
    if (this.running < this.max) this.running++;
    else await new Promise<void>((resolve) => this.waiting.push(resolve));
    try {
      return await job();
    } finally {
      // A waiting job takes over the slot.
      const next = this.waiting.shift();
      if (next) next();
      else this.running--;
    }
  }
}
