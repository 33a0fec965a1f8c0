import { useAtom } from 'jotai';
import { useEffect } from 'react';
import { preferences as preferencesAtom } from '../../atoms';
import { invoke } from '../../ipc';
import type { Preferences } from '../../types';

export function usePreferences(): Preferences {
  const [preferences, setPreferences] = useAtom(preferencesAtom);
  useEffect(() => {
    invoke<Preferences>('get_preferences')
      .then((value) => setPreferences(value))
      .catch((e) => console.error('get_preferences failed', e));
  }, [setPreferences]);
  return preferences;
}
