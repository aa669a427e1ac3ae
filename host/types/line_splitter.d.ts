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
    constructor(separator: number, onRecord: (record: Buffer) => void);
    separator: number;
    onRecord: (record: Buffer) => void;
    /** @type {Buffer[]} */
    pending: Buffer[];
    /** @param {Buffer} chunk */
    push(chunk: Buffer): void;
}
