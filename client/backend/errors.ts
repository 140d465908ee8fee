// The one error shape of Backend calls, and the two codes the client acts on.

export interface BackendError {
  message: string;
  code: string;
}

/** Duplicate row. */
export const DUPLICATE_ROW_CODE = '23505';
/** Remote procedure missing: the feature is absent. */
export const FUNCTION_MISSING_CODE = 'PGRST202';

/** Normalises anything thrown or returned as an error into {message, code}. */
export function toBackendError(error: unknown, fallbackMessage = 'Something went wrong.'): BackendError {
  if (error && typeof error === 'object') {
    const record = error as { message?: unknown; code?: unknown; status?: unknown };
    const message = typeof record.message === 'string' && record.message ? record.message : fallbackMessage;
    const code = typeof record.code === 'string' ? record.code : record.code != null ? String(record.code) : '';
    return { message, code };
  }
  if (typeof error === 'string' && error) return { message: error, code: '' };
  return { message: fallbackMessage, code: '' };
}

export function isDuplicateRowError(error: unknown): boolean {
  return !!error && toBackendError(error).code === DUPLICATE_ROW_CODE;
}

export function isMissingFunctionError(error: unknown): boolean {
  return !!error && toBackendError(error).code === FUNCTION_MISSING_CODE;
}

/** Messages of a stored session whose refresh token the Backend no longer knows. */
export function isStaleRefreshTokenError(error: unknown): boolean {
  if (!error) return false;
  const { message } = toBackendError(error, '');
  return message.includes('Refresh Token Not Found') || message.includes('Invalid Refresh Token');
}
