import { describe, expect, it } from 'vitest';
import { checkText, type KeyStatus } from './SettingsPanel';

const status = (over: Partial<KeyStatus>): KeyStatus => ({ set: true, masked: 'sk-or-••••1234', fromEnvironment: false, persisted: true, valid: null, ...over });

describe('the line under the key field', () => {
  it.each<[string, Partial<KeyStatus>, string, string]>([
    ['valid', { valid: true }, 'Key saved and valid.', 'ok'],
    ['refused', { valid: false, error: 'Invalid API key.' }, 'Key saved, but OpenRouter refused it: Invalid API key.', 'bad'],
    ['unchecked', { valid: null }, 'Key saved (too short to be checked).', 'muted'],
    ['removed', { set: false, masked: null }, 'Key removed.', 'muted'],
    [
      'not kept but working',
      { persisted: false, saveError: 'The credential store is not available.', valid: true },
      'The credential store is not available. It works with OpenRouter.',
      'warn',
    ],
  ])('%s', (_name, over, text, tone) => {
    expect(checkText({ kind: 'saved', status: status(over) })).toEqual({ text, tone });
  });
});
