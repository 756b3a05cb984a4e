// Jobs that run one after another, in the order they were given; a failing
// job does not stop the ones after it.

export class SerialChain {
  private tail: Promise<void> = Promise.resolve();

  run<T>(job: () => Promise<T>): Promise<T> {
    const result = this.tail.then(job);
    this.tail = result.then(() => undefined, () => undefined);
    return result;
  }

  /** Settles once every job given so far has. */
  idle(): Promise<void> {
    return this.tail;
  }
}
