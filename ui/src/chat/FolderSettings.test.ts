import { describe, expect, it } from 'vitest';
import { clipIcon } from './FolderSettings';

describe('clipIcon', () => {
  it.each([
    ['🚀x', '🚀'],
    ['ab c', 'ab'],
    ['a🚀', 'a'],
    ['  ★ ', '★'],
    ['', ''],
  ])('%j', (input, want) => {
    expect(clipIcon(input)).toBe(want);
  });
});
