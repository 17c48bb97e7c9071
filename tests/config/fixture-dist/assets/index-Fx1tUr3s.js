const app=document.getElementById("app");if(app){const h=document.createElement("h1");h.textContent="Tessmerel";app.append(h);}
