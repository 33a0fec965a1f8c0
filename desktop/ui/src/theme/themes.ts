export const darkTheme = {
  colors: {
    offline: '#636363',
    good: '#89D398',
    warning: '#FAD0A3',
    error: '#fe8278',
    primaryText: '#212529',
    grayedText: '#808080',
    background: '#343434',
    black: '#222',
    white: '#fff',
    trim: '#474747',
    gray: '#c8c8c8',
    blue: '#39919D',
    infoBlue: '#90A2F8',
    button: {
      primary: '#39919D',
      secondary: '#434343',
    },
  },
  boxShadow: '0px 4px 8px #00000010',
  borderRadius: {
    small: '5px',
    medium: '8px',
    large: '16px',
  },
};

export type Theme = typeof darkTheme;
