// Something an open note's cards have that is fetched in the background, in batches, once the
// cards are shown: the cards a view shows go first and the others follow; a few look-ups run at
// once, and those still to start can be held while the view is busy.
export class CardFetches {
  private queued = new Set<string>();
  private first = new Set<string>();
  private heldUntil = 0;
  private stopped = false;
  // The look-up each card is in, while it runs.
  private running = new Map<string, Promise<void>>();

  // `fetchBatch` fetches the cards' items and puts them on the cards; a batch that fails is not
  // asked again by run().
  constructor(private readonly fetchBatch: (ids: string[]) => Promise<void>, private readonly batch: number, private readonly parallel: number) {}

  // These cards are the ones still to fetch.
  queue(ids: Iterable<string>): void {
    this.queued = new Set(ids);
    this.first.clear();
  }

  // These cards go before the others still to fetch (the cards a view shows now; those it showed
  // before go back among the others).
  want(ids: string[]): void {
    this.first = new Set(ids.filter((id) => this.queued.has(id)));
  }

  // Holds the look-ups still to start for a while.
  hold(ms: number): void {
    this.heldUntil = Math.max(this.heldUntil, Date.now() + ms);
  }

  stop(): void {
    this.stopped = true;
  }

  // Fetches every queued card, the wanted ones first. Each look-up waits out a hold before it picks
  // its cards, so that it picks what is wanted then.
  async run(): Promise<void> {
    const worker = async () => {
      for (;;) {
        await this.free();
        const ids = this.take();
        if (!ids.length || this.stopped) return;
        await this.start(ids);
      }
    };
    await Promise.all(Array.from({ length: this.parallel }, worker));
  }

  // Fetches these cards at once, or waits for the look-ups they are already in. Resolves when
  // those are done, whether or not they succeeded: the caller looks at the cards.
  async now(ids: string[]): Promise<void> {
    const waits = new Set<Promise<void>>();
    const fresh: string[] = [];
    for (const id of ids) {
      const under = this.running.get(id);
      if (under) waits.add(under);
      else {
        this.queued.delete(id);
        this.first.delete(id);
        fresh.push(id);
      }
    }
    if (fresh.length) waits.add(this.start(fresh));
    await Promise.all(waits);
  }

  private take(): string[] {
    const from = this.first.size ? this.first : this.queued;
    const ids: string[] = [];
    for (const id of from) {
      if (ids.length === this.batch) break;
      ids.push(id);
    }
    for (const id of ids) {
      this.first.delete(id);
      this.queued.delete(id);
    }
    return ids;
  }

  private start(ids: string[]): Promise<void> {
    const look: Promise<void> = this.fetchBatch(ids).catch(() => undefined).finally(() => {
      for (const id of ids) if (this.running.get(id) === look) this.running.delete(id);
    });
    for (const id of ids) this.running.set(id, look);
    return look;
  }

  private async free(): Promise<void> {
    for (let wait = this.heldUntil - Date.now(); wait > 0 && !this.stopped; wait = this.heldUntil - Date.now())
      await new Promise((resolve) => setTimeout(resolve, wait));
  }
}
