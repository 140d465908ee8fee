// Layout editing: edit mode (never persisted) and the user's arrangement (persisted per device).

import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { flipPanel as flip, type FlipDirection } from './layout/flipPanel';
import { readSnapConfig, writeSnapConfig, type PanelId, type SnapConfig } from './layout/snapConfig';

export interface LayoutEditValue {
  editMode: boolean;
  enterEditMode: () => void;
  exitEditMode: () => void;
  snapConfig: SnapConfig;
  flipPanel: (panel: PanelId, direction: FlipDirection) => void;
}

const LayoutEditContext = createContext<LayoutEditValue | null>(null);

export function LayoutEditProvider({ children }: { children: ReactNode }) {
  const [editMode, setEditMode] = useState(false);
  const [snapConfig, setSnapConfig] = useState<SnapConfig>(readSnapConfig);
  const flipPanel = useCallback((panel: PanelId, direction: FlipDirection) => {
    setSnapConfig((current) => {
      const next = flip(current, panel, direction);
      if (next !== current) writeSnapConfig(next);
      return next;
    });
  }, []);
  const value = useMemo<LayoutEditValue>(
    () => ({
      editMode,
      enterEditMode: () => setEditMode(true),
      exitEditMode: () => setEditMode(false),
      snapConfig,
      flipPanel,
    }),
    [editMode, snapConfig, flipPanel],
  );
  return <LayoutEditContext.Provider value={value}>{children}</LayoutEditContext.Provider>;
}

export function useLayoutEdit(): LayoutEditValue {
  const value = useContext(LayoutEditContext);
  if (!value) throw new Error('useLayoutEdit needs a LayoutEditProvider');
  return value;
}
