/**
 * Cuts a byte stream into records that end with one separator byte and hands each
 * complete record, without its separator, to `onRecord`. Bytes after the last separator
 * wait for the next chunk.
 */
export class RecordSplitter {
  /**
   * @param {number} separator the byte that ends a record (0x0A for lines, 0x00 for DevTools)
   * @param {(record: Buffer) => void} onRecord
   */
  constructor(separator, onRecord) {
    this.separator = separator;
    this.onRecord = onRecord;
    /** @type {Buffer[]} */
    this.pending = [];
  }

  /** @param {Buffer} chunk */
  push(chunk) {
    let start = 0;
    for (;;) {
      const end = chunk.indexOf(this.separator, start);
      if (end < 0) break;
      const tail = chunk.subarray(start, end);
      const record = this.pending.length ? Buffer.concat([...this.pending, tail]) : tail;
      this.pending = [];
      start = end + 1;
      this.onRecord(record);
    }
    if (start < chunk.length) this.pending.push(chunk.subarray(start));
  }
}
