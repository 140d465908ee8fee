export * from './catalog';
export * from './palette';
export * from './cssVariables';
export * from './tokens';
export * from './themeStore';
export { AppThemeProvider, useAppTheme, persistAndSyncTheme } from './AppThemeProvider';
